// The survey map: the points in the UTM zone of the survey's centre, coloured
// by one quantity, with its colour scale, a scale bar, a north arrow and the
// flagged points marked.
#include <GeographicLib/UTMUPS.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plot/plot.h"
#include "report/report_page.h"

namespace report {

namespace {

constexpr int MAP_WIDTH = 760, MAP_HEIGHT = 560;
constexpr int FRAME_LEFT = 20, FRAME_TOP = 20, FRAME_RIGHT = 20, FRAME_BOTTOM = 80;

std::string format(const char* f, double a, double b) {
    char text[96];
    std::snprintf(text, sizeof text, f, a, b);
    return text;
}

// "x_lo y_lo x_hi y_hi" of the table, then longitude and latitude at 5 x 5
// places from the south-west corner, row by row northwards; "" when the
// plane cannot be carried back to degrees.
std::string geo_table(const Projection& projection, double x_lo, double x_hi, double y_lo, double y_hi) {
    const double margin = std::max({x_hi - x_lo, y_hi - y_lo, 1000.0}) * 0.25;
    x_lo -= margin, x_hi += margin, y_lo -= margin, y_hi += margin;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f %.3f %.3f %.3f", x_lo, y_lo, x_hi, y_hi);
    std::string out = text;
    try {
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i) {
                double lat, lon;
                GeographicLib::UTMUPS::Reverse(projection.zone, projection.north, x_lo + (x_hi - x_lo) * i / 4,
                                               y_lo + (y_hi - y_lo) * j / 4, lat, lon);
                std::snprintf(text, sizeof text, " %.7f %.7f", lon, lat);
                out += text;
            }
    } catch (const std::exception&) {
        return "";
    }
    return out;
}

}  // namespace

std::size_t map_stride(std::size_t points) { return points <= MAX_MAP_MARKS ? 1 : (points + MAX_MAP_MARKS - 1) / MAX_MAP_MARKS; }

int project_points(const Survey& survey, Projection* projection, std::string* error) {
    double lat_sum = 0, lon_sum = 0;
    int used = 0;
    for (const Point& p : survey.points) {
        if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || std::fabs(p.latitude) > 90 ||
            std::fabs(p.longitude) > 360)
            continue;
        lat_sum += p.latitude;
        lon_sum += p.longitude;
        ++used;
    }
    projection->x.assign(survey.points.size(), std::nan(""));
    projection->y.assign(survey.points.size(), std::nan(""));
    if (used == 0) {
        projection->zone_text = "no positions";
        return 0;
    }
    const double lat0 = lat_sum / used, lon0 = lon_sum / used;
    try {
        const int zone = GeographicLib::UTMUPS::StandardZone(lat0, lon0);
        bool north = lat0 >= 0;
        double x0, y0, gamma, k;
        GeographicLib::UTMUPS::Forward(lat0, lon0, projection->zone, north, x0, y0, gamma, k, zone);
        projection->convergence_deg = gamma;
        projection->north = north;
        projection->zone_text = zone == GeographicLib::UTMUPS::UPS
                                    ? std::string(north ? "UPS north" : "UPS south")
                                    : "UTM zone " + std::to_string(zone) + (north ? "N" : "S");
        for (std::size_t i = 0; i < survey.points.size(); ++i) {
            const Point& p = survey.points[i];
            if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || std::fabs(p.latitude) > 90 ||
                std::fabs(p.longitude) > 360)
                continue;
            int z;
            bool n;
            double x, y, g, s;
            GeographicLib::UTMUPS::Forward(p.latitude, p.longitude, z, n, x, y, g, s, zone);
            // One false northing for the whole map, also across the equator.
            if (zone != GeographicLib::UTMUPS::UPS && n != north) y += north ? -10000000.0 : 10000000.0;
            projection->x[i] = x;
            projection->y[i] = y;
        }
    } catch (const std::exception& e) {
        *error = std::string("the survey positions cannot be projected: ") + e.what();
        return ERROR_EXIT;
    }
    return 0;
}

std::string survey_map(const Survey& survey, const Projection& projection, const MapLayer& layer,
                       const std::vector<int>& panel_of, const MapPicture* picture) {
    double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;
    plot::finite_range(projection.x, &x_lo, &x_hi);
    plot::finite_range(projection.y, &y_lo, &y_hi);
    double span = std::max({x_hi - x_lo, y_hi - y_lo, 10.0});
    const double inner_w = MAP_WIDTH - FRAME_LEFT - FRAME_RIGHT, inner_h = MAP_HEIGHT - FRAME_TOP - FRAME_BOTTOM;
    // One scale for both axes: metres per pixel.
    const double scale = std::max((x_hi - x_lo) / (inner_w - 20), (y_hi - y_lo) / (inner_h - 20));
    const double m_per_px = scale > 0 ? scale : span / (inner_w - 20);
    const double cx = (x_lo + x_hi) / 2, cy = (y_lo + y_hi) / 2;
    auto px = [&](double x) { return FRAME_LEFT + inner_w / 2 + (x - cx) / m_per_px; };
    auto py = [&](double y) { return FRAME_TOP + inner_h / 2 - (y - cy) / m_per_px; };

    double v_lo = 0, v_hi = 1;
    const bool any_value = plot::finite_range(layer.value, &v_lo, &v_hi);
    const double v_span = v_hi > v_lo ? v_hi - v_lo : 1.0;

    // A large survey shows every stride-th point and every flagged one, so
    // that the page stays small enough for a browser.
    const std::size_t stride = map_stride(survey.points.size());
    auto drawn = [&](std::size_t i) { return i % stride == 0 || layer.flagged[i] != 0; };
    std::size_t marks = 0;
    for (std::size_t i = 0; i < survey.points.size(); ++i) marks += drawn(i);
    std::string out;
    char buffer[512];
    // Over a picture the points are outlined (the page's style for
    // svg.map.over), or a grid of their own colours hides them.
    const bool under = picture != nullptr && !picture->href.empty();
    out.append("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map")
        .append(under ? " over" : "")
        .append("\" data-quantity=\"")
        .append(plot::escape(layer.key))
        .append("\"");
    std::snprintf(buffer, sizeof buffer,
                  " data-points=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" "
                  "font-size=\"11\">",
                  marks, MAP_WIDTH, MAP_HEIGHT, MAP_WIDTH, MAP_HEIGHT);
    out += buffer;
    // The first view, as a viewBox of the frame: the whole survey, or for a
    // strip too narrow to read so, its width across the frame from its
    // northern end (the view pans along it).
    double home[4] = {double(FRAME_LEFT), double(FRAME_TOP), inner_w, inner_h};
    const double width_px = (x_hi - x_lo) / m_per_px;
    if (width_px < 0.5 * (inner_w - 20)) {
        const double zoom = std::min((inner_w - 20) / std::max(width_px, 1.0), 200.0);
        home[2] = inner_w / zoom;
        home[3] = inner_h / zoom;
        home[0] = px((x_lo + x_hi) / 2) - home[2] / 2;
        home[1] = std::max(py(y_hi) - 10 / zoom, double(FRAME_TOP));
    }
    std::snprintf(buffer, sizeof buffer,
                  " data-frame=\"%d %d %.0f %.0f\" data-cx=\"%.3f\" data-cy=\"%.3f\" data-mpp=\"%.9g\" "
                  "data-home=\"%.4f %.4f %.4f %.4f\"",
                  FRAME_LEFT, FRAME_TOP, inner_w, inner_h, cx, cy, m_per_px, home[0], home[1], home[2], home[3]);
    out.insert(out.size() - 1, buffer);
    // Longitude and latitude at 5 x 5 places over the survey and around it,
    // for the ticks in degrees (interpolated between them).
    std::string geo = geo_table(projection, x_lo, x_hi, y_lo, y_hi);
    if (!geo.empty()) out.insert(out.size() - 1, " data-geo=\"" + geo + "\"");
    std::snprintf(buffer, sizeof buffer,
                  "<rect x=\"%d\" y=\"%d\" width=\"%.0f\" height=\"%.0f\" fill=\"#f7f7f2\" stroke=\"#444\"/>",
                  FRAME_LEFT, FRAME_TOP, inner_w, inner_h);
    out += buffer;
    // What pans and zooms, clipped to the frame: the picture under the
    // points, the route and the points.
    std::snprintf(buffer, sizeof buffer,
                  "<svg class=\"viewport\" x=\"%d\" y=\"%d\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"%.4f %.4f %.4f %.4f\">",
                  FRAME_LEFT, FRAME_TOP, inner_w, inner_h, home[0], home[1], home[2], home[3]);
    out += buffer;
    if (picture != nullptr && !picture->href.empty()) {
        const double left = px(picture->box[0]), top = py(picture->box[1]);
        const double right = px(picture->box[2]), bottom = py(picture->box[3]);
        std::snprintf(buffer, sizeof buffer,
                      "<image class=\"grid\" x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" "
                      "preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\" href=\"",
                      left, top, right - left, bottom - top);
        out.append(buffer).append(picture->href).append("\"><title>").append(plot::escape(picture->title));
        out += "</title></image>";
    }
    // The route, thin, in run-list order.
    std::string d;
    bool pen = false;
    for (std::size_t i = 0; i < projection.x.size(); i += stride) {
        if (!std::isfinite(projection.x[i])) {
            pen = false;
            continue;
        }
        d += pen ? 'L' : 'M';
        d += format("%.1f %.1f", px(projection.x[i]), py(projection.y[i]));
        pen = true;
    }
    out += "<path class=\"route\" fill=\"none\" stroke=\"#bbb\" stroke-width=\"0.7\" "
           "vector-effect=\"non-scaling-stroke\" d=\"" + d + "\"/>";
    // Points; the flagged ones on top with a red ring, linked to their panel.
    std::string flagged_marks;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < survey.points.size(); ++i) {
            const bool flagged = layer.flagged[i] != 0;
            if ((pass == 1) != flagged || !drawn(i)) continue;
            const Point& p = survey.points[i];
            const double x = std::isfinite(projection.x[i]) ? px(projection.x[i]) : FRAME_LEFT + 6.0;
            const double y = std::isfinite(projection.y[i]) ? py(projection.y[i]) : FRAME_TOP + 6.0;
            const double v = layer.value[i];
            const std::string fill =
                std::isfinite(v) && any_value ? plot::hex(plot::ramp((v - v_lo) / v_span)) : std::string("#999");
            std::string mark;
            if (flagged && panel_of[i] >= 0) mark.append("<a href=\"#spectrum-").append(std::to_string(i + 1)).append("\">");
            std::snprintf(buffer, sizeof buffer,
                          "<circle class=\"point%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%s\" fill=\"%s\"%s><title>",
                          flagged ? " flagged" : "", x, y, flagged ? "4.2" : "3.4", fill.c_str(),
                          flagged ? " stroke=\"#d00\" stroke-width=\"1.8\"" : "");
            // The name is of any length: never through the fixed buffer.
            mark.append(buffer).append(plot::escape(p.name)).append(": ").append(plot::number(v));
            mark.append(" ").append(plot::escape(layer.unit)).append("</title></circle>");
            if (flagged && panel_of[i] >= 0) mark += "</a>";
            (flagged ? flagged_marks : out) += mark;
        }
    }
    out += flagged_marks;
    out += "</svg>";
    // Ticks (drawn by the page's script for the view shown) and the reset.
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"ticks\" font-size=\"9\" fill=\"#333\"></g><g class=\"map-reset\" cursor=\"pointer\">"
                  "<rect x=\"%d\" y=\"%d\" width=\"40\" height=\"16\" fill=\"#fff\" stroke=\"#444\"/>"
                  "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">reset</text></g>",
                  FRAME_LEFT + 4, FRAME_TOP + 4, FRAME_LEFT + 24, FRAME_TOP + 16);
    out += buffer;

    // Colour scale with the quantity and its unit.
    std::string label = layer.label;
    if (!layer.unit.empty()) label.append(" [").append(layer.unit).append("]");
    out += plot::colour_scale(v_lo, v_hi, label, FRAME_LEFT + 10, MAP_HEIGHT - FRAME_BOTTOM + 14, 300);
    // Flag key.
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"flag-key\"><circle cx=\"%d\" cy=\"%d\" r=\"4.2\" fill=\"#fff\" stroke=\"#d00\" "
                  "stroke-width=\"1.8\"/><text x=\"%d\" y=\"%d\">flagged point</text>"
                  "<circle cx=\"%d\" cy=\"%d\" r=\"3.4\" fill=\"#999\"/><text x=\"%d\" y=\"%d\">no value</text></g>",
                  FRAME_LEFT + 340, MAP_HEIGHT - FRAME_BOTTOM + 30, FRAME_LEFT + 350, MAP_HEIGHT - FRAME_BOTTOM + 34,
                  FRAME_LEFT + 340, MAP_HEIGHT - FRAME_BOTTOM + 50, FRAME_LEFT + 350, MAP_HEIGHT - FRAME_BOTTOM + 54);
    out += buffer;
    // Scale bar: a round length of about a quarter of the frame.
    const double bar_m = plot::round_length(inner_w * m_per_px / 4);
    const double bar_px = bar_m / m_per_px;
    const double bx = MAP_WIDTH - FRAME_RIGHT - 20 - bar_px, by = MAP_HEIGHT - FRAME_BOTTOM - 16;
    const std::string bar_text = bar_m >= 1000 ? plot::number(bar_m / 1000) + " km" : plot::number(bar_m) + " m";
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"scale-bar\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"5\" fill=\"#222\"/>"
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"5\" fill=\"#fff\" stroke=\"#222\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text></g>",
                  bx, by, bar_px / 2, bx + bar_px / 2, by, bar_px / 2, bx + bar_px / 2, by - 4, bar_text.c_str());
    out += buffer;
    // North arrow: true north, turned from grid north by the convergence.
    const double ax = MAP_WIDTH - FRAME_RIGHT - 30, ay = FRAME_TOP + 36;
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"north-arrow\" transform=\"translate(%.1f %.1f) rotate(%.3f)\"><path d=\"M0 -22 L8 8 L0 2 "
                  "L-8 8 Z\" fill=\"#222\"/><text x=\"0\" y=\"22\" text-anchor=\"middle\" font-weight=\"bold\">N</text>"
                  "</g>",
                  ax, ay, -projection.convergence_deg);
    out += buffer;
    std::snprintf(buffer, sizeof buffer, "<text x=\"%d\" y=\"%.0f\" fill=\"#555\">%s, metres; north arrow: true north</text>",
                  FRAME_LEFT + 6, FRAME_TOP + inner_h - 6, plot::escape(projection.zone_text).c_str());
    out += buffer;
    out += "</svg>";
    return out;
}

}  // namespace report

namespace report {

// Each map pans (drag) and zooms (wheel) by its inner viewBox, the marks
// keeping their size on the screen; "reset" goes back to the first view.
// Ticks in metres of the plane (bottom, left) and in degrees (top, right,
// interpolated in the map's table of longitudes and latitudes) are drawn
// for the view shown. The page check records a zoom's effect on the first
// map for a headless browser to read.
const char* const MAP_SCRIPT =
    "(function(){"
    "function nice(span){var raw=Math.abs(span)/5;if(!(raw>0))return 1;var p=Math.pow(10,Math.floor(Math.log10(raw)));"
    "var m=raw/p;return (m<=1?1:m<=2?2:m<=5?5:10)*p;}"
    "function decimals(step){return Math.max(0,-Math.floor(Math.log10(step)+1e-9));}"
    "function geoAt(g,x,y){var fx=(x-g[0])/(g[2]-g[0])*4,fy=(y-g[1])/(g[3]-g[1])*4;"
    "var i=Math.min(3,Math.max(0,Math.floor(fx))),j=Math.min(3,Math.max(0,Math.floor(fy)));var tx=fx-i,ty=fy-j,out=[0,0];"
    "for(var k=0;k<2;k++){var v=function(a,b){return g[4+((j+b)*5+(i+a))*2+k];};"
    "out[k]=(v(0,0)*(1-tx)+v(1,0)*tx)*(1-ty)+(v(0,1)*(1-tx)+v(1,1)*tx)*ty;}return out;}"
    "function setup(svg){"
    "var f=svg.getAttribute('data-frame').split(' ').map(Number);"
    "var cx=+svg.getAttribute('data-cx'),cy=+svg.getAttribute('data-cy'),mpp=+svg.getAttribute('data-mpp');"
    "var home=svg.getAttribute('data-home').split(' ').map(Number);"
    "var ga=svg.getAttribute('data-geo');var geo=ga?ga.split(' ').map(Number):null;"
    "var inner=svg.querySelector('svg.viewport'),ticks=svg.querySelector('g.ticks');var vb=home.slice();"
    // The frame's own rectangle: a nested svg's box is that of its content.
    "var frame=svg.querySelector('rect');"
    "function mx(p){return cx+(p-f[0]-f[2]/2)*mpp;}function my(p){return cy-(p-f[1]-f[3]/2)*mpp;}"
    "function px(x){return (x-cx)/mpp+f[0]+f[2]/2;}function py(y){return f[1]+f[3]/2-(y-cy)/mpp;}"
    "function ox(p){return f[0]+(p-vb[0])/vb[2]*f[2];}function oy(p){return f[1]+(p-vb[1])/vb[3]*f[3];}"
    "function el(name,attrs,text){var e=document.createElementNS(svg.namespaceURI,name);"
    "for(var a in attrs)e.setAttribute(a,attrs[a]);if(text!==undefined)e.textContent=text;ticks.appendChild(e);}"
    "function label(cls,x,y,anchor,text){el('text',{'class':cls,x:x,y:y,'text-anchor':anchor,stroke:'#fff',"
    "'stroke-width':'2.5','paint-order':'stroke'},text);}"
    "function draw(){while(ticks.firstChild)ticks.removeChild(ticks.firstChild);"
    "var L=f[0],T=f[1],R=f[0]+f[2],B=f[1]+f[3];"
    "var x0=mx(vb[0]),x1=mx(vb[0]+vb[2]),y1=my(vb[1]),y0=my(vb[1]+vb[3]);var s=nice(x1-x0),v,X,Y;"
    "for(v=Math.ceil(x0/s)*s;v<=x1;v+=s){X=ox(px(v));el('line',{x1:X,x2:X,y1:B-5,y2:B,stroke:'#333'});"
    "label('tick-m',X,B-7,'middle',v.toFixed(decimals(s))+' E');}"
    "s=nice(y1-y0);for(v=Math.ceil(y0/s)*s;v<=y1;v+=s){Y=oy(py(v));el('line',{x1:L,x2:L+5,y1:Y,y2:Y,stroke:'#333'});"
    "label('tick-m',L+7,Y+3,'start',v.toFixed(decimals(s))+' N');}"
    "if(!geo)return;var a=geoAt(geo,x0,y1)[0],b=geoAt(geo,x1,y1)[0];s=nice(b-a);"
    "if(b>a)for(v=Math.ceil(a/s)*s;v<=b;v+=s){X=L+(v-a)/(b-a)*f[2];el('line',{x1:X,x2:X,y1:T,y2:T+5,stroke:'#333'});"
    "label('tick-deg',X,T+14,'middle',Math.abs(v).toFixed(decimals(s))+'\\u00b0'+(v<0?'W':'E'));}"
    "a=geoAt(geo,x1,y0)[1];b=geoAt(geo,x1,y1)[1];s=nice(b-a);"
    "if(b>a)for(v=Math.ceil(a/s)*s;v<=b;v+=s){Y=B-(v-a)/(b-a)*f[3];el('line',{x1:R-5,x2:R,y1:Y,y2:Y,stroke:'#333'});"
    "label('tick-deg',R-7,Y+3,'end',Math.abs(v).toFixed(decimals(s))+'\\u00b0'+(v<0?'S':'N'));}}"
    // The scale bar for the view: a round length near a quarter of the frame.
    "var bar=svg.querySelector('g.scale-bar');"
    "function scaleBar(){if(!bar)return;var m=mpp*vb[2]/f[2],want=f[2]*m/4,p=Math.pow(10,Math.floor(Math.log10(want)));"
    "var len=[5,2,1].map(function(k){return k*p;}).filter(function(l){return l<=want;})[0]||p,w=len/m;"
    "var x=f[0]+f[2]-20-w,rs=bar.querySelectorAll('rect'),t=bar.querySelector('text');"
    "rs[0].setAttribute('x',x);rs[0].setAttribute('width',w/2);rs[1].setAttribute('x',x+w/2);"
    "rs[1].setAttribute('width',w/2);t.setAttribute('x',x+w/2);"
    "t.textContent=len>=1000?String(+(len/1000).toPrecision(6))+' km':String(+len.toPrecision(6))+' m';}"
    "function set(v){vb=v;inner.setAttribute('viewBox',v.join(' '));var z=f[2]/v[2];scaleBar();"
    "var pts=inner.querySelectorAll('circle.point');for(var i=0;i<pts.length;i++){var c=pts[i];"
    "c.setAttribute('r',String((c.classList.contains('flagged')?4.2:3.4)/z));}draw();}"
    "function zoomAt(fx,fy,k){var w=vb[2]*k,h=vb[3]*k;set([vb[0]+fx*(vb[2]-w),vb[1]+fy*(vb[3]-h),w,h]);}"
    "svg.addEventListener('wheel',function(e){e.preventDefault();var r=frame.getBoundingClientRect();"
    "var fx=r.width>0?(e.clientX-r.left)/r.width:0.5,fy=r.height>0?(e.clientY-r.top)/r.height:0.5;"
    "zoomAt(Math.min(1,Math.max(0,fx)),Math.min(1,Math.max(0,fy)),e.deltaY<0?0.8:1.25);},{passive:false});"
    "var drag=null;svg.addEventListener('mousedown',function(e){if(e.button!==0)return;"
    "drag={x:e.clientX,y:e.clientY,v:vb.slice()};e.preventDefault();});"
    "window.addEventListener('mousemove',function(e){if(!drag)return;var r=frame.getBoundingClientRect();"
    "if(!(r.width>0))return;set([drag.v[0]-(e.clientX-drag.x)*drag.v[2]/r.width,"
    "drag.v[1]-(e.clientY-drag.y)*drag.v[3]/r.height,drag.v[2],drag.v[3]]);});"
    "window.addEventListener('mouseup',function(){drag=null;});"
    "svg.querySelector('g.map-reset').addEventListener('click',function(){set(home.slice());});"
    "set(home.slice());"
    "return {svg:svg,inner:inner,frame:frame,home:home,view:function(){return vb.slice();},reset:function(){set(home.slice());},"
    "ticks:function(){return ticks.textContent;}};}"
    // A point's tooltip: every value of it with its sd, from the page's one
    // table of the drawn points (filled in when the pointer comes).
    "var table=null,tv=document.getElementById('point-values');"
    "if(tv){try{table=JSON.parse(tv.textContent);}catch(e){table=null;}}"
    "function tooltip(c){if(!table||c.pointIndex===undefined)return;var row=table.rows[c.pointIndex];if(!row)return;"
    "var lines=[row[0]];for(var k=0;k<table.cols.length;k++){var v=row[1+2*k],sd=row[2+2*k];"
    "if(v===null)continue;lines.push(table.cols[k][0]+' '+v+(sd===null?'':' \u00b1 '+sd)+(table.cols[k][1]?' '+table.cols[k][1]:''));}"
    "if(row[row.length-1])lines.push(row[row.length-1]);var t=c.querySelector('title');if(t)t.textContent=lines.join('\\n');}"
    "document.querySelectorAll('svg.map').forEach(function(m){m.addEventListener('mouseover',function(e){"
    "var c=e.target.closest?e.target.closest('circle.point'):null;if(c)tooltip(c);});});"
    // Every map draws the same points in the same order as the table's rows.
    "document.querySelectorAll('svg.map').forEach(function(m){var pts=m.querySelectorAll('circle.point');"
    "for(var k=0;k<pts.length;k++)pts[k].pointIndex=k;});"
    "var views=[];document.querySelectorAll('svg.map').forEach(function(m){views.push(setup(m));});"
    "var c=document.getElementById('page-check');if(!c||!views.length)return;"
    "var m=views[0],before=m.ticks(),r=m.frame.getBoundingClientRect();"
    "m.svg.dispatchEvent(new WheelEvent('wheel',{deltaY:-120,clientX:r.left+r.width/2,clientY:r.top+r.height/2,"
    "bubbles:true,cancelable:true}));"
    "var after=m.ticks(),zoomed=m.view()[2]<m.home[2];"
    "c.setAttribute('data-zoom-ok',zoomed&&after!==before&&after.length>0?'1':'0');"
    "c.setAttribute('data-ticks-before',before);c.setAttribute('data-ticks-after',after);"
    "c.setAttribute('data-degree-ticks',String(m.svg.querySelectorAll('.tick-deg').length));m.reset();"
    "var p0=m.svg.querySelector('circle.point');if(p0){p0.dispatchEvent(new MouseEvent('mouseover',{bubbles:true}));"
    "var t0=p0.querySelector('title');c.setAttribute('data-tooltip',t0?t0.textContent:'');}"
    "c.setAttribute('data-grid-images',String(document.querySelectorAll('svg.map image.grid').length));"
    "var xs=[];m.inner.querySelectorAll('circle.point').forEach(function(p){var b=p.getBoundingClientRect();"
    "if(b.width>0)xs.push(b.left+b.width/2);});"
    "if(xs.length&&r.width>0){c.setAttribute('data-points-width',"
    "String((Math.max.apply(null,xs)-Math.min.apply(null,xs))/r.width));}"
    "})();";

}  // namespace report
